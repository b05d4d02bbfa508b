#include "browser/ZnIntranetBrowser.h"
