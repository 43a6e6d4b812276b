#pragma once
// Texts the app builds from codes and numbers, in the current language. The language is the
// one whose catalogue is installed (Localisation); English is the source language of every text.

#include <QString>

#include <cstdint>

namespace varnik::app {

// The sentence for an error code; a code without one (also an empty one) is shown as
// "Unknown error (<code>)". Comparison is exact: no trimming, case matters.
QString sessionErrorText(const QString& code);

// The unattended-access card's line for a password code: the two password codes have their own
// sentences (`minimum` is the shortest allowed length), every other code is a session error.
QString passwordErrorText(const QString& code, std::uint32_t minimum);

// A byte count with its unit: B below 1024, then KB, MB and GB with one decimal, written with
// ASCII digits and "." in both languages.
QString formatFileSize(std::int64_t bytes);

}  // namespace varnik::app
