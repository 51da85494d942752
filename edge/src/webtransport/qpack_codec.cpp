#include "webtransport/qpack_codec.h"

#include <nghttp3/nghttp3.h>

namespace mce::webtransport {

QpackEncoder::QpackEncoder() {
  nghttp3_qpack_encoder_new(&enc_, 0, nghttp3_mem_default());
}

QpackEncoder::~QpackEncoder() {
  if (enc_) nghttp3_qpack_encoder_del(enc_);
}

std::optional<std::vector<std::uint8_t>> QpackEncoder::encode(std::int64_t stream_id,
                                                              const HeaderList& headers) {
  if (!enc_) return std::nullopt;
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nghttp3_nv nv{};
    nv.name = reinterpret_cast<const std::uint8_t*>(name.data());
    nv.namelen = name.size();
    nv.value = reinterpret_cast<const std::uint8_t*>(value.data());
    nv.valuelen = value.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  int rv =
      nghttp3_qpack_encoder_encode(enc_, &pbuf, &rbuf, &ebuf, stream_id, nva.data(), nva.size());
  std::optional<std::vector<std::uint8_t>> out;
  // With a table of capacity 0 nothing goes to the encoder stream.
  if (rv == 0 && nghttp3_buf_len(&ebuf) == 0) {
    out.emplace();
    out->insert(out->end(), pbuf.pos, pbuf.last);
    out->insert(out->end(), rbuf.pos, rbuf.last);
  }
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  return out;
}

QpackDecoder::QpackDecoder(std::size_t max_field_section) : max_field_section_(max_field_section) {
  nghttp3_qpack_decoder_new(&dec_, 0, 0, nghttp3_mem_default());
}

QpackDecoder::~QpackDecoder() {
  if (dec_) nghttp3_qpack_decoder_del(dec_);
}

std::optional<HeaderList> QpackDecoder::decode(std::int64_t stream_id,
                                               std::span<const std::uint8_t> block) {
  if (!dec_) return std::nullopt;
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&sctx, stream_id, nghttp3_mem_default()) != 0) {
    return std::nullopt;
  }
  HeaderList headers;
  std::size_t total = 0;
  bool final = false;
  bool failed = false;
  const std::uint8_t* p = block.data();
  std::size_t left = block.size();
  while (!final && !failed) {
    nghttp3_qpack_nv nv;
    std::uint8_t flags = 0;
    nghttp3_ssize n = nghttp3_qpack_decoder_read_request(dec_, sctx, &nv, &flags, p, left, 1);
    if (n < 0 || (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED)) {
      failed = true;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
      nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
      total += name.len + value.len + 32;
      if (total > max_field_section_) {
        failed = true;
      } else {
        headers.emplace_back(std::string(reinterpret_cast<const char*>(name.base), name.len),
                             std::string(reinterpret_cast<const char*>(value.base), value.len));
      }
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) final = true;
    if (!final && n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) failed = true;
  }
  nghttp3_qpack_stream_context_del(sctx);
  if (failed || !final || left != 0) return std::nullopt;
  return headers;
}

bool QpackDecoder::read_encoder_stream(std::span<const std::uint8_t> data) {
  if (!dec_) return false;
  nghttp3_ssize n = nghttp3_qpack_decoder_read_encoder(dec_, data.data(), data.size());
  return n >= 0 && static_cast<std::size_t>(n) == data.size();
}

}  // namespace mce::webtransport
