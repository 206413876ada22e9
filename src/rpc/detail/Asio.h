#ifndef FLK_RPC_DETAIL_ASIO_H
#define FLK_RPC_DETAIL_ASIO_H
// The Asio and Beast headers of the rpc layer, in one place so that the
// precompiled header serves every file. Include guards rather than
// "#pragma once", which does not hold across a precompiled header. Asio of this Boost version uses
// std::exchange without including <utility>, so that comes first.

#include <utility>

#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace flk::asio_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Beast of this Boost version has its own string_view type.
inline std::string_view ToStd(beast::string_view aText) { return {aText.data(), aText.size()}; }
inline beast::string_view ToBeast(std::string_view aText) { return {aText.data(), aText.size()}; }
}  // namespace flk::asio_detail

#endif  // FLK_RPC_DETAIL_ASIO_H
