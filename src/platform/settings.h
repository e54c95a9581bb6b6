// The run's settings, as configure_platform (platform/host.h) set them.
#pragma once

#include "platform/host.h"

extern PlatformOptions platform_options;
