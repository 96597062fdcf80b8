#include "save_loop.h"
