// The signed-in account's epoch, the connection and the session as a run and its result queue
// see them. The program implements it once; without one a run sees epoch 0, a connection and
// an unknown session.
#pragma once

#include <cstdint>

#include "credentials/credential_store.hpp"

namespace orvi::dictation_flow {

class AccountAccess {
public:
    virtual ~AccountAccess() = default;
    virtual std::uint64_t account_epoch() const = 0;
    virtual bool online() const = 0;
    virtual credentials::SessionPresence session_presence() const = 0;
};

}  // namespace orvi::dictation_flow
