#pragma once

#include <string>

namespace tovi {

// Whether the whole URL matches ^(https?|ftp)://[^\s/$.?#].[^\s]* (ECMAScript meaning), checked
// by hand in one pass: the scheme in lower case, one character that is neither white space nor one
// of / $ . ? #, one character that is not a line end, then anything without white space. URLs come
// from the remote configuration, so the check must not depend on their length.
bool matchesDownloadUrlPattern(const std::string& url);

}  // namespace tovi
