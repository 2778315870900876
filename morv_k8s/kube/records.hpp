#pragma once
// The Kubernetes records the client reads and writes (metadata, conditions, Service,
// EndpointSlice, Secret, ...) under the client's namespace. Their types and JSON forms live
// in morv_k8s/api beside the Gateway API resources that embed them; the client's users name
// them as kube:: records.

#include "morv_k8s/api/decode.hpp"
#include "morv_k8s/api/kube_core.hpp"
#include "morv_k8s/api/kube_meta.hpp"

namespace morv_k8s::kube {

using api::Source;

using api::Condition;
using api::format_time;
using api::LabelSelector;
using api::LabelSelectorRequirement;
using api::ObjectMeta;
using api::parse_time;
using api::serialize;
using api::Time;
using api::TypeMeta;

using api::Bytes;
using api::ConfigMap;
using api::decode_base64;
using api::Endpoint;
using api::EndpointConditions;
using api::EndpointPort;
using api::EndpointSlice;
using api::LoadBalancerIngress;
using api::LoadBalancerStatus;
using api::Namespace;
using api::Secret;
using api::Service;
using api::ServicePort;
using api::ServiceSpec;
using api::ServiceStatus;

}  // namespace morv_k8s::kube
