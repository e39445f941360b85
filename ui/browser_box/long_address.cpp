/*
 * Builds the Chinese page shown instead of loading an over-long address. The page gives the
 * address's byte count and the limit, and its policy blocks every load except inline styles.
 */
#include "ui/browser_box/long_address.h"

namespace kada {

std::string long_address_page(std::size_t length) {
    // With a length of 3000000, the paragraph sets 3000000 against the limit of 2097152 (2u <<
    // 20).
    return "<!doctype html><html lang=zh-CN><head><meta charset=utf-8>"
           "<meta http-equiv=Content-Security-Policy content=\"default-src 'none'; style-src 'unsafe-inline'\">"
           "<title>链接太长</title></head>"
           "<body style='font:14px sans-serif;margin:24px;color:#222;background:#fff'>"
           "<h3 style='margin:0 0 12px'>链接太长，无法播放</h3>"
           "<p>这个播放地址有 " + std::to_string(length) + " 个字节，超过了浏览器能载入的上限（" +
           std::to_string(kLongestAddress) + " 个字节），所以没有载入。</p>"
           "<p>请检查链接是否完整、是否多粘贴了内容，然后重新输入。</p>"
           "</body></html>";
}

}  // namespace kada
