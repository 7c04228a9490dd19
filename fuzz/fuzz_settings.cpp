// Feeds one input to the start-up's reading of "sorvel.ini": the lines of the file, the
// relay URL list, the key text, the stored password and the numbers the program converts.
// Writing the lines back and reading them again gives the same lines; the URL list joins
// back to the stored text.

#include "cipher.h"
#include "fuzzcheck.h"
#include "settingsstore.h"
#include "strtoint.h"

#include <cstdint>

using namespace sorvel::common;
using namespace sorvel::cipher;
using namespace sorvel::settings;

namespace {

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool quiet = [] {
        SetKeyErrorReporter([](const QByteArray &) {});
        return true;
    }();
    (void)quiet;
    const QByteArrayView in(reinterpret_cast<const char *>(data), qsizetype(size));

    TSettingsList settings;
    LoadSettingsFromBytes(settings, in);
    for (const QByteArray &line : settings.lines())
        FUZZ_CHECK(!line.contains('\r') && !line.contains('\n') && !line.contains('\0'));

    // As SaveSettings writes them, the lines read back unchanged.
    QByteArray written;
    for (const QByteArray &line : settings.lines())
        written += line + "\r\n";
    TSettingsList again;
    LoadSettingsFromBytes(again, written);
    FUZZ_CHECK(again.lines() == settings.lines());

    const QByteArray joined = settings.value(SettingKey::RelayUrl);
    QByteArrayList urls;
    SplitRelayUrls(urls, joined);
    FUZZ_CHECK(!urls.isEmpty() && urls.size() == joined.count('|') + 1 && urls.join('|') == joined);

    qint32 v = 0;
    TryStrToInt(settings.value(SettingKey::Port), v);
    TryStrToInt(settings.value(SettingKey::RelayUrlNum), v);
    TKeyTable key{};
    ParseRandKey(settings.value(SettingKey::RandKey), key);
    const QByteArray password = ReadStoredPassword(settings.value(SettingKey::Password), key);
    FUZZ_CHECK(!password.contains('\0'));

    // Writing a value and reading it back; the empty text removes one line.
    const qsizetype before = settings.lines().size();
    settings.setValue(SettingKey::RelayUrl, "http://127.0.0.1:1/a|http://127.0.0.1:2/b");
    FUZZ_CHECK(settings.value(SettingKey::RelayUrl) == "http://127.0.0.1:1/a|http://127.0.0.1:2/b");
    FUZZ_CHECK(settings.lines().size() <= before + 1);
    const qsizetype withUrl = settings.lines().size();
    settings.setValue(SettingKey::Password, {});
    FUZZ_CHECK(settings.lines().size() >= withUrl - 1);
    return 0;
}
