// The languages of the two-way translation, in the order of both lists of the settings dialog.
// Each list option shows the name and carries the code as its value.

export interface LanguageOption {
  readonly code: string;
  readonly name: string;
}

const k_languages: ReadonlyArray<readonly [string, string]> = [
  ["en", "English"], ["ko", "Korean"], ["ja", "Japanese"], ["zh", "Chinese"], ["es", "Spanish"],
  ["fr", "French"], ["de", "German"], ["pt", "Portuguese"], ["it", "Italian"], ["nl", "Dutch"],
  ["ru", "Russian"], ["ar", "Arabic"], ["hi", "Hindi"], ["th", "Thai"], ["vi", "Vietnamese"],
  ["id", "Indonesian"], ["ms", "Malay"], ["tl", "Tagalog"], ["tr", "Turkish"], ["pl", "Polish"],
  ["cs", "Czech"], ["sk", "Slovak"], ["hu", "Hungarian"], ["ro", "Romanian"], ["bg", "Bulgarian"],
  ["hr", "Croatian"], ["sr", "Serbian"], ["sl", "Slovenian"], ["uk", "Ukrainian"], ["el", "Greek"],
  ["da", "Danish"], ["fi", "Finnish"], ["sv", "Swedish"], ["no", "Norwegian"], ["he", "Hebrew"],
  ["fa", "Persian"], ["bn", "Bengali"], ["ta", "Tamil"], ["te", "Telugu"], ["ml", "Malayalam"],
  ["kn", "Kannada"], ["gu", "Gujarati"], ["mr", "Marathi"], ["pa", "Punjabi"], ["ur", "Urdu"],
  ["sw", "Swahili"], ["af", "Afrikaans"], ["sq", "Albanian"], ["az", "Azerbaijani"], ["eu", "Basque"],
  ["be", "Belarusian"], ["bs", "Bosnian"], ["ca", "Catalan"], ["et", "Estonian"], ["gl", "Galician"],
  ["kk", "Kazakh"], ["lv", "Latvian"], ["lt", "Lithuanian"], ["mk", "Macedonian"], ["cy", "Welsh"],
];

export const languageOptions: readonly LanguageOption[] = Object.freeze(
  k_languages.map(([code, name]) => Object.freeze({ code, name })),
);
