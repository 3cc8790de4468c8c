import { render } from "solid-js/web";
import "./assets/style.css";
import { reportFirstPaint } from "./core/first-paint";
import { FirstPage } from "./workspace/FirstPage";

const mount = document.getElementById("app");
if (!mount) throw new Error("the page has no #app element");

render(() => <FirstPage />, mount);
void reportFirstPaint();
