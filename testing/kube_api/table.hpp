#pragma once
// Server-side printing, as the API server does it for custom resources: `kubectl get` asks for
// a meta.k8s.io/v1 Table and prints its columns as they come. The columns are those the
// resource's CRD in deploy/crds/ declares (additionalPrinterColumns), each filled from its
// JSONPath as the API server fills it.

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morv_testing::kube_api {

// True when an Accept header asks for a Table ("application/json;as=Table;g=meta.k8s.io;v=v1").
bool wants_table(std::string_view accept);

// The Table for `body`, a list or one object of the resource as the server answers it; nullopt
// when no CRD of the group declares the resource in that version (the built-in kinds, which
// kubectl prints from the plain answer). `include_object` is the request's includeObject
// parameter: "None", "Object", or "Metadata" (the default).
std::optional<std::string> as_table(std::string_view group, std::string_view plural,
                                    std::string_view version, std::string_view body,
                                    std::string_view include_object);

// A JSONPath of a printer column, in the subset CRDs use: `.field`, `[*]`, `[N]` and
// `[?(@.field=="text")]`. Every value it reaches, in order; empty when the path is malformed.
std::vector<const boost::json::value*> json_path(const boost::json::value& root,
                                                 std::string_view path);

// An age as kubectl shows it: "45s", "7m3s", "2d5h", "<invalid>" for a time in the future.
std::string human_duration(std::chrono::seconds age);

}  // namespace morv_testing::kube_api
