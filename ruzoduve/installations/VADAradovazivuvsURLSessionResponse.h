#pragma once
// VADAradovazivuvsURLSessionResponse — one HTTP answer of the installations service as the
// service client hands it along its promise chains: the response head and the body (empty
// when the session delivered none).

#include "platform/foundation/Object.h"
#include "platform/net/HttpMessage.h"

class VADAradovazivuvsURLSessionResponse : public fnd::Object {
  public:
    VADAradovazivuvsURLSessionResponse(net::Response response, fnd::Data data)
        : HTTPResponse(std::move(response)), data(std::move(data)) {}
    net::Response HTTPResponse;
    fnd::Data data;
};
