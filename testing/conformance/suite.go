// Package conformance pins the upstream Gateway API conformance suite, whose test binary
// scripts/conformance builds unmodified with `go test -c sigs.k8s.io/gateway-api/conformance`.
package conformance

import _ "sigs.k8s.io/gateway-api/conformance"
