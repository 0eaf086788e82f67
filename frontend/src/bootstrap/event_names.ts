// The names of the events the back end sends to the pages, by key. `sttResult` has no
// subscription of its own; the name is kept so that every name the back end uses is known here.
export const EventNames = {
  sessionState: "session://state",
  sttResult: "stt://result",
  sttConnection: "stt://connection",
  subtitleUpdate: "subtitle://update",
  ttsState: "tts://state",
  overlayState: "overlay://state",
  subtitlePreferences: "preferences://subtitle",
  controlsSettings: "controls://settings",
  authState: "auth://state",
  usageState: "usage://state",
  usageExhausted: "usage://exhausted",
  appError: "app://error",
} as const;

export type EventName = (typeof EventNames)[keyof typeof EventNames];
