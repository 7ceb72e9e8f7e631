#pragma once
// Which cookies of the web profile a request to an address would carry: the cookie's domain (a leading dot
// admits subdomains, none means that host alone), its path (whole segments only) and its secure flag.

#include <QNetworkCookie>
#include <QUrl>

namespace shell {

bool cookie_applies(const QNetworkCookie &cookie, const QUrl &address);

}  // namespace shell
