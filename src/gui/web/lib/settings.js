// The settings round trip: applying the settings to the page (theme, language, the
// skeleton's texts) and saving a change through the API.
import { state, api } from "./state.js";
import { t, $, setLanguage } from "./text.js";
import { toast } from "./ui.js";

// The skeleton's texts, translated again whenever the settings are applied.
export const SKELETON = [
  ["btnOpen", "Open archive"],
  ["btnNew", "New archive"],
  ["btnFormats", "Formats"],
  ["btnTools", "Tools"],
  ["btnSettings", "Settings"],
  ["skipLink", "Skip to content"],
  ["dropText", "Drop to open"],
];

export function applySettings() {
  const theme = state.settings.theme;
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
  setLanguage(state.settings.language);
  for (const [id, text] of SKELETON) $(id).textContent = t(text);
  $("goHome").title = t("Home");
}

export async function saveSettings(changed) {
  Object.assign(state.settings, changed);
  try {
    state.settings = await api("settings", state.settings);
  } catch (e) {
    toast(e.message, "error");
  }
  applySettings();
}
