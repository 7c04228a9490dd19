#pragma once
// The relay check as the user sees it in a message box: the Japanese text of each verdict
// and the box's lines. The command line's words and lines stay with the check itself.

#include "relayhealth.h"

#include <QString>

#include <vector>

namespace sorvel::shell {

namespace relayhealth {

using proxy::relayhealth::CheckResult;
using proxy::relayhealth::Verdict;

// The text shown in the message box ("正常", ...).
QString VerdictText(Verdict v);
// The message box's text: one line per URL with its number, URL, the verdict's text and
// the milliseconds.
QString FormatCheckBox(const std::vector<CheckResult> &results);

} // namespace relayhealth

} // namespace sorvel::shell
