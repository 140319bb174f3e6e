// SPDX-License-Identifier: MIT
// A tool built without cpp-httplib: --http is refused as bad input.
#include "tools/errors.h"
#include "tools/outputs/http_sink.h"

namespace tool {

struct HttpService::Server {};

HttpService::HttpService(const std::string& listen, const std::string&)
{
    parse_http_listen(listen);
    throw BadInput("--http: this veldrano-host was built without the web server (cpp-httplib)");
}

HttpService::~HttpService() = default;

}  // namespace tool
