// The player's single control object. It is defined in main.cpp with static storage, so it is
// constructed before main runs and destroyed by the end-of-process handling.
#pragma once

#include "ai/ai.h"

extern AIControl aiControl;
