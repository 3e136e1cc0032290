export * from "./bridge";
export * from "./get-invoke";
export * from "./app";
export * from "./track";
export * from "./log";
export * from "./service";
export * from "./reporting";
export * from "./analytics";
