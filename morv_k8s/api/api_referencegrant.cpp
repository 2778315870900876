/*
 * Decodes ReferenceGrant objects by giving each record a table of its keys; the whole grant goes
 * through the envelope routine, which takes the object form only, and its parts through the record
 * routine, which takes arrays too.
 */
#include "morv_k8s/api/api_referencegrant.hpp"

#include <array>

namespace morv_k8s::api {

// The member is `namespace_` because `namespace` is a C++ keyword; the table's text is what the
// JSON must use.
void decode(Source& s, ReferenceGrantFrom& v) {
  static constexpr std::array kFields = {required<&ReferenceGrantFrom::group>("group"),
                                         required<&ReferenceGrantFrom::kind>("kind"),
                                         required<&ReferenceGrantFrom::namespace_>("namespace")};
  decode_record(s, "ReferenceGrantFrom", kFields, v);
}

// A `name` that is left out or null leaves the member unset.
void decode(Source& s, ReferenceGrantTo& v) {
  static constexpr std::array kFields = {required<&ReferenceGrantTo::group>("group"),
                                         required<&ReferenceGrantTo::kind>("kind"),
                                         optional<&ReferenceGrantTo::name>("name")};
  decode_record(s, "ReferenceGrantTo", kFields, v);
}

void decode(Source& s, ReferenceGrantSpec& v) {
  static constexpr std::array kFields = {defaulted<&ReferenceGrantSpec::from>("from"),
                                         defaulted<&ReferenceGrantSpec::to>("to")};
  decode_record(s, "ReferenceGrantSpec", kFields, v);
}

void decode(Source& s, ReferenceGrant& v) {
  static constexpr std::array kFields = {defaulted<&ReferenceGrant::metadata>("metadata"),
                                         required<&ReferenceGrant::spec>("spec")};
  decode_envelope(s, "ReferenceGrant", kFields, v, v.type_header);
}

}  // namespace morv_k8s::api
