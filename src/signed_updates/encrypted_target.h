#pragma once
// The header binding of an encrypted receiver package: before the bytes go to the pages, the
// downloaded package header and candidate catalog must be, field by field, what the signed
// target promised for that receiver. The console never decrypts the package.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "signed_updates/manifest.h"

namespace signed_updates {

inline constexpr const char* kDownloadMismatchText = "下载内容大小或 SHA-256 校验失败";
inline constexpr const char* kPackageLengthText = "密文/目录长度或摘要不匹配";
inline constexpr const char* kNoBindingText = "缺少密文设备绑定";
inline constexpr const char* kStorageFamilyText = "Exact storage family mismatch";
inline constexpr const char* kHeaderMismatchText = "密文头与签名清单不匹配";
inline constexpr const char* kCatalogMismatchText = "签名目录与清单不匹配";
inline constexpr const char* kCatalogBoundsText = "目录边界无效";
inline constexpr const char* kCatalogAuthorisationText = "目录未唯一授权密文镜像";

inline constexpr std::uint32_t kImageMinBytes = 69632;
inline constexpr std::uint32_t kImageMaxBytes = 1572864;
inline constexpr std::uint32_t kImageBlockBytes = 4096;
inline constexpr std::uint32_t kImageWidthStep = 65536;

// The whole downloaded package and catalog against the selected encrypted artifact.
common::Status check_header_binding(const Artifact& artifact, std::span<const std::uint8_t> package,
                                    std::span<const std::uint8_t> catalog, const StageBPins& pins);

// The field checks on the first 960 bytes, given the package's total length.
common::Status check_encrypted_header(const Artifact& artifact, std::span<const std::uint8_t> header,
                                      std::uint64_t total_length, std::span<const std::uint8_t> catalog,
                                      const StageBPins& pins);

// True when any text is not exactly 64 hex digits of either case; false for an empty list.
bool any_not_sha256_hex(const std::vector<std::string>& texts);

}  // namespace signed_updates
