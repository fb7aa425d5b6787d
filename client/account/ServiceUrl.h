#pragma once
// Where the path of the stored service URL ("AuthUrl") starts, for the URLs derived from it.

#include <QString>

// The index of the path in `url`: just after "scheme://authority" (user information, host and
// port); the end of the text when there is no path. 0 for a text that is not an absolute URL,
// so that all of it counts as path. Searches for "api" start here: a host name such as
// "api.example.com" is never cut.
qsizetype ServiceUrlPathStart(const QString& url);
