#include "sorvelengine.h"
