// Speech to text: the transcription request and records, the driver, the selection, prewarm.
#pragma once

#include "transport/detail/prewarm.hpp"
#include "transport/detail/transcribe_driver.hpp"
#include "transport/detail/transcribe_records.hpp"
#include "transport/detail/transcribe_request.hpp"
#include "transport/detail/transcribe_selection.hpp"
