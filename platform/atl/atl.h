// The ATL subset, for product code: one include.
#pragma once

#include "platform/atl/atl_file.h"
#include "platform/atl/com_object.h"
#include "platform/atl/module.h"
#include "platform/atl/reg_key.h"
#include "platform/atl/registrar.h"
#include "platform/atl/worker_thread.h"
