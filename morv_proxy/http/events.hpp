#pragma once
// The event target of the request-serving code: one object, so that every part of serving logs
// under one name and the level filter is looked up once.
#include "morv_core/event.hpp"

namespace morv_proxy::http {

const morv_core::event::Target& server_events();

}  // namespace morv_proxy::http
