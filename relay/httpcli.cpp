#include "httpcli.h"
