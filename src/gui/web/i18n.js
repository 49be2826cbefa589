// The translation table. Each language is one member, keyed by its tag, mapping every
// English text of the application script (character for character) to its
// translation. A text with a count maps its English singular to an object of plural
// forms named by the browser's plural categories ("one", "other", ...), or to one
// string used for every count. Placeholders such as {n} and {name} stay as they are and
// may move within the sentence. English has no member: it is the language of the keys.
// Members go in this order: "de", "es", "fr", "ja", "zh-CN".
"use strict";

globalThis.MORWEND_I18N = {};
