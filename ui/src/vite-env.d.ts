/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_UPDATER_TOKEN?: string;
  readonly VITE_FAVICON_BASE?: string;
  readonly VITE_WEB_BASE?: string;
  readonly VITE_STORE_URL_CHROME?: string;
  readonly VITE_STORE_URL_EDGE?: string;
  readonly VITE_STORE_URL_FIREFOX?: string;
}
