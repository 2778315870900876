#include "morv_k8s/controller/status_writer.hpp"
