#pragma once

// The whole public interface of CrvHxDispatch.

#include "CrvHxDispatchExport.h"
#include "CrvHxDispatchVersion.h"
#include "HXCallable.h"
#include "HXDispatch.h"
#include "HXFuture.h"
#include "HXParallelFor.h"
#include "HXQualityOfService.h"
#include "HXSharedObject.h"
#include "HXTask.h"
#include "HXTaskBlock.h"
#include "HXTaskGroup.h"
#include "HXTaskQueue.h"
#include "HXTaskState.h"
