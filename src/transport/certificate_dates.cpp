/*
 * Reads the certificates of a PEM text and reports their subjects, date bounds and standing at a
 * given instant. The file variant loads the whole file and hands its text to the text variant. A
 * certificate that fails to decode or has an unreadable date is skipped and the rest go on, while
 * a text that cannot be split into blocks gives an empty list.
 */
#include "transport/certificate_dates.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "transport/pem.hpp"

namespace qor::transport {
namespace {

// The instant of an ASN.1 time and its RFC 3339 text; false when it does not
// read.
bool read_time(const ASN1_TIME* time, std::time_t& at, std::string& text) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return false;
  // timegm takes the fields as UTC; mktime would apply the local time zone and shift the instant.
  at = ::timegm(&tm);
  // tm counts years from 1900 and months from 0, so 126 and 0 print as 2026-01.
  text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return true;
}

std::string subject_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!out) return {};
  // The RFC 2253 flags escape bytes above ASCII; clearing that one flag leaves such letters as
  // readable UTF-8.
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The bytes belong to the BIO, which is freed on return, so they are copied out here.
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

std::vector<CertificateDates> certificate_dates(std::string_view pem,
                                                std::chrono::system_clock::time_point now) {
  std::vector<CertificateDates> out;
  auto blocks = pem::blocks(std::string(pem), "malformed PEM block");
  if (!blocks) return out;
  const std::time_t present = std::chrono::system_clock::to_time_t(now);
  for (const auto& block : *blocks) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = pem::decode_certificate(block.der);
    if (!cert) continue;
    CertificateDates dates;
    std::time_t from = 0, until = 0;
    if (!read_time(X509_get0_notBefore(cert.get()), from, dates.not_before) ||
        !read_time(X509_get0_notAfter(cert.get()), until, dates.not_after)) {
      continue;
    }
    dates.subject = subject_of(cert.get());
    // Both bounds are inclusive: in the exact second of either date the certificate still counts
    // as Valid, the default that stays when neither branch is taken.
    if (present < from) {
      dates.validity = CertificateDates::Validity::NotYetValid;
    } else if (present > until) {
      dates.validity = CertificateDates::Validity::Expired;
    }
    out.push_back(std::move(dates));
  }
  return out;
}

std::vector<CertificateDates> certificate_file_dates(const std::string& path,
                                                     std::chrono::system_clock::time_point now) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return certificate_dates(text, now);
}

}  // namespace qor::transport
