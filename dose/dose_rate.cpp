#include "dose/dose.h"
