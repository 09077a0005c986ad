// The delivery as the program wires it: the one delivery context over the running application
// (flow host, pending edits, history, insertion service, recordings, text actions), built at
// start and kept as a managed state, and the inserter over the insertion service.
#pragma once

#include <memory>

#include "app/app.hpp"
#include "delivery/delivery.hpp"

namespace orvi::program {

// Built once, after the runtime is set; the states it reaches later (history, recording
// session) are looked up when used.
std::shared_ptr<delivery::DeliveryContext> new_delivery_context(const app::Application& app);

// A copy of the managed delivery context (an empty one before it is made).
delivery::DeliveryContext delivery_context(const app::Application& app);

// What the insertion of a dictation reaches in `shell`'s managed state now (the captured targets
// of the application state, the insertion service, the history, the recording session's lock),
// with `host` the run its outcome goes into (none for a delivery, which writes its own).
delivery::DictationInsertServices dictation_insert_services(shell::Shell& shell, platform::Platform& platform,
                                                            std::shared_ptr<dictation_flow::FlowHost> host);

// The delivery's inserter over the insertion service and the states the program has now.
delivery::Inserter inserter(const app::Application& app);

}  // namespace orvi::program
