/// <reference types="vite/client" />

declare module 'virtual:app-icon' {
  const url: string;
  export default url;
}

declare module 'virtual:hero-art' {
  const url: string;
  export default url;
}
