#include "netbios/ZnWinsServer.h"
