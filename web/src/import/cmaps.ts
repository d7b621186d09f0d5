// The standard CMaps the import ships (the build copies them from pdfjs-dist) and so can load:
// those of simplified Chinese (Adobe-GB1). Without them the text of a PDF whose fonts are not
// embedded but named with one of these encodings would be lost.
export const CHINESE_CMAPS = /^(Adobe-GB1-(UCS2|[0-5])|UniGB-(UCS2|UTF16)-[HV]|GBK-EUC-[HV]|GBKp-EUC-[HV]|GBK2K-[HV]|GB-EUC-[HV]|GBpc-EUC-[HV]|GB-[HV])$/;

// Where the page's build puts them, below its base path: <CMAP_PATH><name>.bcmap.
export const CMAP_PATH = 'static/cmaps/';
