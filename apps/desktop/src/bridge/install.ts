// Imported first by the page's entry script: creates `window.kelo` before anything renders.
import { installBridge } from "./bridge";
import { parseSubscriptionContent } from "../subscription/parser";

installBridge(parseSubscriptionContent);
