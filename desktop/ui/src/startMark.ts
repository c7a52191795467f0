// Imported first by the entry, so the mark falls before the rest of the bundle runs.
import { markOnce } from "./marks";

markOnce("script-start");
