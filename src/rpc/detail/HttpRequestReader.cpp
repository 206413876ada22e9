/*
 * Beast's parser calls these in order: the request line, each header field, the end of the header,
 * then the body in pieces, which go to the RequestBody set by readBody().
 */
#include "rpc/detail/HttpRequestReader.h"

#include <span>

#include "base/Text.h"

namespace flk::asio_detail {

void HttpRequestReader::on_request_impl(http::verb, beast::string_view aMethodText, beast::string_view aTarget,
                                        int, beast::error_code&) {
  request_.method = std::string(ToStd(aMethodText));
  SplitRequestTarget(ToStd(aTarget), request_.path, request_.query);
}

void HttpRequestReader::on_field_impl(http::field aField, beast::string_view aName, beast::string_view aValue,
                                      beast::error_code& aError) {
  // Counted before the trailer check, so trailer fields also use up the limit.
  if (++fieldCount_ > maxFields_) {
    aError = http::error::header_limit;
    return;
  }
  if (headerDone_) return;  // a trailer field
  const std::string_view value = ToStd(aValue);
  if (aField == http::field::transfer_encoding && !SameTextAscii(value, "chunked")) {
    aError = http::error::bad_transfer_encoding;
    return;
  }
  if (aField == http::field::content_encoding) {
    // Only a first Content-Encoding of "deflate" counts; a second one, even "deflate", leaves
    // deflated_ false and unknownContentCoding_ true.
    deflated_ = !contentCodingSeen_ && SameTextAscii(value, "deflate");
    unknownContentCoding_ = !deflated_;
    contentCodingSeen_ = true;
  }
  std::string name(ToStd(aName));
  // A repeated name, say "Host" then "host", finds its first index, keeping the first spelling and
  // taking the later value.
  const auto [place, added] = fieldIndex_.try_emplace(AsciiLowerCase(name), fields_.size());
  if (added) {
    fields_.push_back({std::move(name), std::string(value)});
  } else {
    fields_[place->second].value = std::string(value);
  }
}

void HttpRequestReader::on_header_impl(beast::error_code&) {
  headerDone_ = true;
  request_.headers = HttpHeaders(std::move(fields_));
  fieldIndex_.clear();
}

std::size_t HttpRequestReader::on_body_impl(beast::string_view aBody, beast::error_code& aError) {
  const std::size_t taken =
      body_->Put(std::span(reinterpret_cast<const std::uint8_t*>(aBody.data()), aBody.size()));
  switch (body_->state()) {
    case RequestBody::State::TooLarge:
      aError = http::error::body_limit;
      break;
    case RequestBody::State::Invalid:
      aError = asio::error::invalid_argument;
      break;
    case RequestBody::State::Reading:
      // Bytes the body could not take yet stay with the parser; need_buffer asks the caller to
      // grow the body and read on.
      if (taken < aBody.size()) aError = http::error::need_buffer;
      break;
  }
  return taken;
}

}  // namespace flk::asio_detail
