// A block of rendered Markdown.
import { createMemo } from "solid-js";
import { useStores } from "../workspace/stores-context";
import { openMarkdownLink, renderMarkdown, renderStreamingMarkdown } from "./markdown";
import "./markdown.css";

/** `streaming`: the text is still growing, so its complete blocks are kept from one word to the next. */
export function Markdown(props: { text: unknown; class?: string; streaming?: boolean }) {
  const { navigation } = useStores();
  const html = createMemo(() => (props.streaming ? renderStreamingMarkdown(props.text) : renderMarkdown(props.text)));
  // The one place the page sets markup: renderMarkdown's output is sanitised.
  // eslint-disable-next-line solid/no-innerhtml
  return <div class={`md ${props.class ?? ""}`} innerHTML={html()} onClick={(event) => openMarkdownLink(event, navigation.openLink)} />;
}
