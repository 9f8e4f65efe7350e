/*
 * Turns a verb into its one bit; other verbs give 0, which shares no bit with a mask, `any_method`
 * included.
 */
#include "edu-gateway/src/proxy/route_rows.hpp"

#include <boost/beast/http/verb.hpp>

namespace edu_gateway::proxy {

namespace http = boost::beast::http;

Method method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return get;
    case http::verb::post:
      return post;
    case http::verb::put:
      return put;
    case http::verb::head:
      return head;
    default:
      return Method{0};
  }
}

}  // namespace edu_gateway::proxy
