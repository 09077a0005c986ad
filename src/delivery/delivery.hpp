// What happens to a finished dictation: its insertion or offer, its edits and history writes, owner intents.
#pragma once

#include "delivery/detail/action_jobs.hpp"
#include "delivery/detail/context.hpp"
#include "delivery/detail/deliver.hpp"
#include "delivery/detail/dictation_insert.hpp"
#include "delivery/detail/edits.hpp"
#include "delivery/detail/inserter.hpp"
#include "delivery/detail/offers.hpp"
#include "delivery/detail/owner_intents.hpp"
#include "delivery/detail/text_writes.hpp"
