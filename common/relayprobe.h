#pragma once
// The relay probe: an ordinary GET envelope for a name that can never resolve, which every
// relay of ours answers itself, without fetching, with a short plain answer. Shared by the
// proxy's relay check and sorvel-relay.

#include <QByteArray>
#include <QByteArrayView>

namespace sorvel::common {

namespace relayprobe {

// The probe's target.
inline constexpr char Url[] = "http://sorvel-probe.invalid/";
// The body of the probe answer begins with this, followed by the relay's name, a blank,
// its version and LF.
inline constexpr char AnswerPrefix[] = "sorvel-probe ok ";

// Sorvel's version, as the build names it.
QByteArray Version();

// The plain probe envelope: "GET|" + Url + "|" + "User-Agent: Sorvel/" + version + CR LF.
QByteArray Envelope(QByteArrayView version = Version());

// Whether an envelope's method and URL are the probe's (its header lines do not matter).
bool IsProbe(QByteArrayView method, QByteArrayView url);

// The plain answer a relay gives to the probe: "HTTP/1.0 200 OK", "Content-Type: text/plain",
// "Content-Length", then "sorvel-probe ok " + relay name + " " + version + LF.
QByteArray Answer(QByteArrayView relayName, QByteArrayView version = Version());

// Whether a deciphered relay answer is a probe answer.
bool IsAnswer(QByteArrayView plain);

} // namespace relayprobe

} // namespace sorvel::common
