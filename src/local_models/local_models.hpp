// The local speech models: catalogue, download, setup, the manager and the recognition job.
#pragma once

#include "local_models/detail/catalog.hpp"
#include "local_models/detail/download.hpp"
#include "local_models/detail/manager.hpp"
#include "local_models/detail/recognition_job.hpp"
#include "local_models/detail/setup.hpp"
