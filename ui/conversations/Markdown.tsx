// A block of rendered Markdown.
import { createMemo } from "solid-js";
import { openMarkdownLink, renderMarkdown } from "./markdown";
import "./markdown.css";

export function Markdown(props: { text: unknown; class?: string }) {
  const html = createMemo(() => renderMarkdown(props.text));
  // The one place the page sets markup: renderMarkdown's output is sanitised.
  // eslint-disable-next-line solid/no-innerhtml
  return <div class={`md ${props.class ?? ""}`} innerHTML={html()} onClick={(event) => openMarkdownLink(event)} />;
}
