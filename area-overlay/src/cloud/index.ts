// What the area overlay takes from here: `CloudManager` (also for the comparison upload) and
// `createCloudActions(host)` for the Upload, Excel and AI Text buttons.
export * from "./manager";
export * from "./stamps";
export * from "./actions";
