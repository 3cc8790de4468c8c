// Values fixed when the page is built (`VITE_…` variables in the build's environment).
interface ImportMetaEnv {
  /** A server URL that wins over the runner configuration (development builds). */
  readonly VITE_TARVEL_SERVER_URL?: string;
  /** A chat token used while none is stored (development builds). */
  readonly VITE_TARVEL_CHAT_TOKEN?: string;
  /** The server used when nothing else names one. */
  readonly VITE_TARVEL_DEFAULT_SERVER_URL?: string;
  /** The project's source repository (releases, issues). */
  readonly VITE_TARVEL_SOURCE_REPO_URL?: string;
}
