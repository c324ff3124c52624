#include "relay/header_text.h"

#include <boost/beast/http/status.hpp>

namespace lumetra::relay {

namespace http = boost::beast::http;

namespace {

std::size_t fieldsSize(const HeaderFields& fields) {
  std::size_t size = 2;  // the empty line
  for (const auto& field : fields) size += field.name_string().size() + 2 + field.value().size() + 2;
  return size;
}

void appendFields(HeaderText& out, const HeaderFields& fields) {
  for (const auto& field : fields) {
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace

void appendRequestHeader(HeaderText& out, const http::header<true, HeaderFields>& request) {
  const std::string_view method = request.method_string();
  const std::string_view target = request.target();
  const unsigned version = request.version();
  out.reserve(out.size() + method.size() + 1 + target.size() + 11 + fieldsSize(request));
  out.append(method);
  out.append(" ");
  out.append(target);
  const char end[11] = {' ', 'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10 % 10), '.',
                        static_cast<char>('0' + version % 10), '\r', '\n'};
  out.append(end, sizeof end);
  appendFields(out, request);
}

void appendAnswerHeader(HeaderText& out, const http::header<false, HeaderFields>& answer) {
  std::string_view reason = answer.reason();
  if (reason.empty()) reason = http::obsolete_reason(answer.result());
  const unsigned version = answer.version();
  const unsigned code = answer.result_int();
  out.reserve(out.size() + 13 + reason.size() + 2 + fieldsSize(answer));
  const char start[13] = {'H',
                          'T',
                          'T',
                          'P',
                          '/',
                          static_cast<char>('0' + version / 10 % 10),
                          '.',
                          static_cast<char>('0' + version % 10),
                          ' ',
                          static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10),
                          ' '};
  out.append(start, sizeof start);
  out.append(reason);
  out.append("\r\n");
  appendFields(out, answer);
}

std::string_view chunkLine(std::size_t size, ChunkLineRoom& room) {
  char* const end = room.data() + room.size();
  char* at = end - 2;
  at[0] = '\r';
  at[1] = '\n';
  do {
    *--at = "0123456789abcdef"[size & 0xf];
    size >>= 4;
  } while (size != 0);
  return std::string_view(at, static_cast<std::size_t>(end - at));
}

}  // namespace lumetra::relay
