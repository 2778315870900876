// Package conformance pins the upstream Gateway API conformance suite in this module, so that
// scripts/conformance builds its test binary unmodified (`go test -c
// sigs.k8s.io/gateway-api/conformance`) against the same Kubernetes client modules as the rest
// of the test bed, and Go's build cache compiles those once for both. The imports are those of
// the suite's own test files.
package conformance

import (
	_ "github.com/stretchr/testify/assert"
	_ "github.com/stretchr/testify/require"
	_ "k8s.io/utils/ptr"
	_ "sigs.k8s.io/gateway-api/conformance"
	_ "sigs.k8s.io/gateway-api/conformance/utils/flags"
	_ "sigs.k8s.io/gateway-api/conformance/utils/suite"
	_ "sigs.k8s.io/gateway-api/pkg/features"
	_ "sigs.k8s.io/yaml"
)
