// WebView2.h includes "EventToken.h"; mingw-w64 names the header in lower case, and the build
// runs on a case-sensitive file system. Remove once mingw-w64 ships the mixed-case name.
#pragma once
#include <eventtoken.h>
