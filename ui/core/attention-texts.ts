// The texts of the attention signals outside the window: the notification answer and its
// follow-up, and the setting that keeps details out of notifications.
export const ATTENTION_TEXTS = {
  detailsSwitch: "Show details in notifications",
  detailsSwitchHint: "Off: a notification says only which session waits and for what, never the command, path or words of the agent. Its buttons still work.",
  notificationsHeading: "Notifications",
  answerSent: "Answer sent",
  answerNotSent: "Answer not sent",
  answerEmpty: "The answer was empty.",
  questionGone: "That question is no longer in your Inbox.",
  inboxQuestionBody: "Answer here, or open Tarvel.",
} as const;
