#include <gtest/gtest.h>
#include "message_base.h"
