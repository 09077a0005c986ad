// Sign-in, sessions and keys, and the service's protocol facts.
#pragma once

#include "account/detail/account.hpp"
#include "account/detail/account_protocol.hpp"
