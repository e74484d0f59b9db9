// The bridge goes first: `window.kelo` must exist before anything renders.
import "./bridge/install";
import { render } from "preact";
import { App } from "./App";
import "./styles/app.css";

const root = document.getElementById("root");
if (root) render(<App />, root);
